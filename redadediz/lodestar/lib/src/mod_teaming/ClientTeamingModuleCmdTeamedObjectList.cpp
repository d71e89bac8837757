// The teamed listings of objects and of object data jobs: every member's
// next page in teaming-UUID order, stitched into rows of one UUID, each row
// merged and checked, and the compound handle's member waypoints moved past
// the rows that reached the caller.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "mod_lib/ClientTypePredicates.h"
#include "mod_teaming/ClientTeamConsistency.h"
#include "mod_teaming/ClientTeamMerge.h"
#include "mod_teaming/TeamCmdObjects.h"
#include "mod_teaming/TeamMergeWalk.h"

using namespace teamcmd;

// Runs the object listing for one team member. The argument record carries that member's own
// array, meta buffer, list handle and result slots. teamedList reaches this through ObjectKind,
// and osCltTeamCmdPrv_ListOneTeamedObject passes it to fanOut directly. It returns nullptr
// whatever the outcome, so nothing can be learned from the return value.
void* osCltTeamCmdPrv_ListObjectsThread(void* argument) {
  memberThread<ListObjectsArguments>(
      argument, __func__, "Failed to List Objects for team member %d, error %d.",
      [](ListObjectsArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_ListObjects(transport, credentials, r.storeKey, r.filter, r.includeMeta, r.increasingOrder,
                                       r.count, r.objects, &r.meta, r.listHandle, r.partial, r.returned);
      });
  return nullptr;
}

// The data-job counterpart, which teamedList reaches through DataJobKind. It has no meta arguments
// because a data-job listing carries no meta.
void* osCltTeamCmdPrv_ListObjectDataJobsThread(void* argument) {
  memberThread<ListObjectDataJobsArguments>(
      argument, __func__, "Failed to List Object Data Jobs for team member %d, error %d.",
      [](ListObjectDataJobsArguments& r, ClientTransportCmdContextType* transport,
         const CredentialsSecureModeType* credentials) {
        return osCltTrnCmd_ListObjectDataJobs(transport, credentials, r.storeKey, r.filter, r.increasingOrder ? 1 : 0,
                                              r.count, r.dataJobs, r.listHandle, r.partial, r.returned);
      });
  return nullptr;
}

namespace {

// The next waypoint of a descending listing: one below the last UUID
// returned, as a 128-bit big-endian number (all zero wraps to all 0xFF).
void decrementUUID(TeamingUUIDType& uuid) {
  // The borrow runs from the last byte towards the first. The test sees the byte's value before
  // the decrement, so a zero byte turns into 0xFF and the loop goes on, while the first nonzero
  // byte absorbs the borrow and ends it. An ending of 05 00 becomes 04 FF.
  for (size_t b = sizeof uuid.UUID; b-- > 0;) {
    if (uuid.UUID[b]-- != 0) return;
  }
}

// What one member's page holds during a call.
template <typename Record>
struct MemberPage {
  // The stitcher's input matrix and each row's pointers point into this array, so the page has to
  // outlive the last merge.
  WorkArea<Record> records;
  // Stays null when the listing does not ask for meta.
  std::unique_ptr<uint8_t[]> meta;
  // This flag and the count below are written through pointers in the member's argument record.
  // The vector of pages is sized once and never grows, which keeps those addresses valid.
  bool partial = false;
  uint32_t returned = 0;
};

// The parts in which the object listing and the data-job listing differ.
struct ObjectKind {
  using Record = ObjectType;
  using Arguments = ListObjectsArguments;
  using Status = ObjectTeamingListConsistencyStatusType;
  static constexpr const char* kArrayText = "Unable to allocate memory for Object Array for team member %u.";
  static constexpr const char* kSpawnerText = "SpawnerJoiner failed for List Objects, error %d.";
  static constexpr const char* kCountWord = "Objects";
  // Only decides whether teamedList prints the merger's partial flag in its debug output.
  static constexpr bool kMeta = true;
  static constexpr auto thread = osCltTeamCmdPrv_ListObjectsThread;
  // Kept in 64 bits so that teamedList can take the minimum before it narrows the value.
  static uint64_t limit(const ServerCapabilitiesType& c) { return c.MaximumObjectsPerListIteration; }
  // Returns a pointer into the record, not a copy. The same key orders the stitching and later
  // becomes the member's waypoint.
  static const TeamingUUIDType* key(const Record& r) { return &r.ObjectTeaming.TeamedObjectUUID; }
};

// Offers the same member names as ObjectKind, so teamedList compiles against either one.
struct DataJobKind {
  using Record = ObjectDataJobType;
  using Arguments = ListObjectDataJobsArguments;
  using Status = ObjectDataJobTeamingListConsistencyStatusType;
  static constexpr const char* kArrayText = "Unable to allocate memory for Object Data Job Array for team member %u.";
  static constexpr const char* kSpawnerText = "SpawnerJoiner failed for List Object Data Jobs, error %d.";
  static constexpr const char* kCountWord = "DataJobs";
  static constexpr bool kMeta = false;
  static constexpr auto thread = osCltTeamCmdPrv_ListObjectDataJobsThread;
  static uint64_t limit(const ServerCapabilitiesType& c) { return c.MaximumJobsPerListIteration; }
  static const TeamingUUIDType* key(const Record& r) { return &r.ObjectDataJobTeaming.TeamedDataJobUUID; }
};

// One row's members and the decision which of them is preferred.
struct Row {
  // The members that have a record in this row, a subset of the members listed.
  TeamMemberBitMask members = 0;
  // The number of bits set in members, kept so that merged records can be weighed against fetched
  // ones.
  uint32_t count = 0;
  // Stays -1 until the prefer callback picks a member; a row that is still negative afterwards is
  // an internal error.
  int preferred = -1;
};

// The listing both kinds share. fill(i, record, page) fills member i's
// argument record; merge(row, r, pointers, status, stop) checks and merges
// row r and sets stop when the row did not fit.
template <typename Kind, typename Fill, typename Prefer, typename Merge>
ErrorNum teamedList(const Operation& op, ClientTeamingCmdContextType* context, const CredentialsType* credentials,
                    const KeyType* pObjectStoreKey, bool exactMatch, bool increasingOrder, uint32_t arraySize,
                    CompoundListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumReturned, Fill&& fill,
                    Prefer&& prefer, Merge&& merge) {
  using Record = typename Kind::Record;
  // All changes go to a working copy of the compound handle. The caller's handle is replaced only
  // at the very end, so after an error the same call can be repeated from the same position.
  LogContextType* log = op.log();
  CompoundListHandleType working = *pListHandle;
  // A blank handle starts a new listing and is filled in below. Any other handle continues an
  // earlier listing and must pass the magic check before its contents are used.
  const bool blank = osCltRelOps_IsBlankCompoundListHandle(&working, true);
  if (!blank) {
    const ErrorNum status = osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics(log, &working);
    if (status != OSCLT_ERR_SUCCESS) {
      return op.fail(status, "osCltTeamCmdPrv_CheckCompoundAndAllListHandleMagics returned error %d.", status);
    }
  }
  ErrorNum status = osCltTeamCmdPrv_TeamedNormalModeCheck(log, context, pObjectStoreKey);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  {
    // The merged store is fetched only for its status; its contents are not read. The inner scope
    // releases it before the member pages are allocated.
    std::unique_ptr<ObjectStoreType> store(new (std::nothrow) ObjectStoreType());
    if (!store) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
    status = osCltTeamCmdPrv_GetMergedObjectStore(context, credentials, context->OnlineTeamMemberBitMask,
                                                  pObjectStoreKey, !context->DegradedMode, false, true, store.get());
    if (status != OSCLT_ERR_SUCCESS) return op.fail(status);
  }
  ServerCapabilitiesType capabilities{};
  status = osCltTeamCmd_GetCachedServerCapabilities(context, &capabilities);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "Failed to Get Cached Server Capabilities, error %d.", status);
  // The minimum is taken in 64 bits and can't exceed arraySize, so the narrowing loses nothing. An
  // array of 1000 with a limit of 256 asks each member for 256, and with a limit of 5,000,000,000
  // it asks for 1000.
  const uint32_t perMember =
      static_cast<uint32_t>(std::min<uint64_t>(arraySize, Kind::limit(capabilities)));

  // Each member's request works on a copy of its list handle. Whatever happens to the copy does
  // not reach the working handle, whose waypoints may move only for rows that were merged.
  std::unique_ptr<ListHandleType[]> copies(new (std::nothrow) ListHandleType[OSCLT_MAXIMUM_TEAM_MEMBERS]());
  std::vector<MemberPage<Record>> pages(OSCLT_MAXIMUM_TEAM_MEMBERS);
  auto records = workArea<typename Kind::Arguments>();
  if (!copies || !records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE);
  TeamMemberBitMask members = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    // Membership in this listing is decided by which transports exist, and the set collected here
    // is what the handle is compared with below.
    if (!context->Transports[i]) continue;
    MemberPage<Record>& page = pages[i];
    // Not cleared here: the member's transport clears the whole page before
    // it reads the reply, and only the records it returned are read.
    page.records = teaming::takeRecords<Record>(perMember ? perMember : 1);
    // At least one record is requested even when perMember is 0, so this test does not hinge on a
    // zero-length allocation.
    if (!page.records) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, Kind::kArrayText, i);
    typename Kind::Arguments& r = records[i];
    r.context = context;
    r.memberIndex = static_cast<uint8_t>(i);
    r.credentials = credentials;
    r.storeKey = pObjectStoreKey;
    r.increasingOrder = increasingOrder;
    r.count = perMember;
    r.listHandle = &copies[i];
    r.partial = &page.partial;
    r.returned = &page.returned;
    status = fill(i, r, page);
    // The fill callbacks have already reported their failure through op.fail, so the status is
    // passed on as it is.
    if (status != OSCLT_ERR_SUCCESS) return status;
    ListHandleType& handle = working.ListHandle[i];
    // Stitching relies on each page being in teaming-UUID order. A new listing therefore sets the
    // flag for each member, and a continued one must already carry it.
    if (blank) {
      handle.OrderedByUUID = true;
    } else if (!handle.OrderedByUUID) {
      return op.fail(OSCLT_ERR_INVALID_LIST_HANDLE,
                     "Expected List Handle %u to contain OrderByUUID true but it actually contains %u.", i,
                     static_cast<unsigned>(handle.OrderedByUUID));
    }
    copies[i] = handle;
    members |= memberBit(i);
  }
  // The first call records the member set, and later calls must run with the same set because each
  // waypoint belongs to one member. A listing begun with members 0, 1 and 2 is refused once only 0
  // and 1 have transports.
  if (blank) {
    working.IsTeamed = true;
    working.TeamMemberBitMask = members;
  } else if (!working.IsTeamed) {
    return op.fail(OSCLT_ERR_INVALID_LIST_HANDLE, "Compound List Handle has IsTeamed=%d in teamed mode.",
                   static_cast<int>(working.IsTeamed));
  } else if (working.TeamMemberBitMask != members) {
    return op.fail(OSCLT_ERR_INVALID_LIST_HANDLE,
                   "Expected Compound List Handle to contain TeamMemberBitMask=0x%lx but it actually contains 0x%lx.",
                   members, working.TeamMemberBitMask);
  }
  // A failure here ends the whole listing before a page is read; results from the members that did
  // answer are not returned.
  status = fanOut(context, Kind::thread, records.get(), members, true);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, Kind::kSpawnerText, status);

  uint32_t counts[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
  uint32_t total = 0, largest = 0;
  TeamMemberBitMask partialSet = 0;
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    if (!(members & memberBit(i))) continue;
    const uint32_t returned = pages[i].returned;
    // This bound must hold before the pages are read, since a larger count would index past the
    // records allocated for the member.
    if (returned > perMember) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Team member %u returned %u results but we asked for only %u.", i,
                     returned, perMember);
    }
    // An exact key can match at most one object on a member, so a second result means the reply
    // can't be relied on.
    if (exactMatch && returned > 1) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Team member %u returned %u results but we expected at most 1.", i,
                     returned);
    }
    counts[i] = returned;
    total += returned;
    largest = std::max(largest, returned);
    if (pages[i].partial) partialSet |= memberBit(i);
  }
  // With nothing found the caller's handle and *pNumReturned stay as they came in. An exact match
  // that finds nothing also succeeds here, ahead of the check for exactly one row.
  if (total == 0) {
    *pPartialData = false;
    return OSCLT_ERR_SUCCESS;
  }

  // One matrix row per page position and one column per member, so record 2 of member 1 sits at 2
  // * OSCLT_MAXIMUM_TEAM_MEMBERS + 1. The cells start as null, and members with shorter pages
  // leave theirs null. The cast makes the multiplication run in size_t.
  std::unique_ptr<const TeamingUUIDType*[]> input(
      new (std::nothrow) const TeamingUUIDType*[static_cast<size_t>(largest) * OSCLT_MAXIMUM_TEAM_MEMBERS]());
  if (!input) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for stitcher input matrix.");
  // Each cell of an output row is a position in that member's page or OSCLT_STITCHEE_NONE. Only
  // the first rows entries are read afterwards.
  std::unique_ptr<TeamingListStitcheesRow[]> stitchees(new (std::nothrow) TeamingListStitcheesRow[arraySize]);
  if (!stitchees) return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for stitcher output matrix.");
  for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS; ++i) {
    for (uint32_t j = 0; j < counts[i]; ++j) {
      input[static_cast<size_t>(j) * OSCLT_MAXIMUM_TEAM_MEMBERS + i] = Kind::key(pages[i].records[j]);
    }
  }
  uint32_t rows = 0;
  bool stitcherPartial = false;
  // Lines up equal UUIDs across the pages. If member 0 returned A and C and member 1 returned A
  // and B, an ascending listing with room for three has the rows A from both, B from member 1 and
  // C from member 0. partialSet names the members that have more to list beyond their page.
  status = osCltTeamPrv_ListMergeAndStitcher(log, members, input.get(), counts, partialSet, increasingOrder, arraySize,
                                             stitchees.get(), &rows, &stitcherPartial);
  if (status != OSCLT_ERR_SUCCESS) return op.fail(status, "osCltTeamPrv_ListMergeAndStitcher returned error %d.", status);
  // Row numbers index the caller's output arrays, which hold arraySize entries.
  if (rows > arraySize) {
    return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Stitcher returned %u results but we asked for only %u.", rows, arraySize);
  }
  // Each member returned at most one record, so two or more rows mean that members hold the same
  // key under different teaming UUIDs.
  if (exactMatch && rows != 1) {
    return op.fail(OSCLT_CLTERR_TEAMED_OBJECT_UUID_INCONSISTENCY,
                   "Stitcher returned %u results but we expected exactly 1.", rows);
  }

  // Counts member records rather than rows, so it can be compared with total.
  uint32_t merged = 0;
  bool mergerPartial = false;
  for (uint32_t r = 0; r < rows; ++r) {
    const Record* pointers[OSCLT_MAXIMUM_TEAM_MEMBERS] = {};
    Row row;
    bool outside = false;
    teammerge::forEachMember(members, [&](uint32_t i) {
      const uint32_t at = stitchees[r][i];
      if (at == OSCLT_STITCHEE_NONE) return;
      // A return leaves only the lambda, so the flag carries the error out of the member walk.
      if (at >= counts[i]) {
        outside = true;
        return;
      }
      pointers[i] = &pages[i].records[at];
      row.members |= memberBit(i);
      ++row.count;
    });
    if (outside) return op.fail(OSCLT_ERR_INTERNAL_ERROR);
    prefer(row, pointers);
    if (row.preferred < 0) {
      return op.fail(OSCLT_ERR_INTERNAL_ERROR, "Unexpectedly did not decide on preferredTeamMemberIndex.");
    }
    bool stop = false;
    // A failing merge has already been reported by its callback. Rows counted before it remain in
    // *pNumReturned, but the handle does not advance.
    status = merge(row, r, pointers, stop);
    if (status != OSCLT_ERR_SUCCESS) return status;
    // The row that did not fit is neither counted nor allowed to move a waypoint, so a following
    // call lists it again.
    if (stop) {
      mergerPartial = true;
      break;
    }
    merged += row.count;
    // Counts up from the value it finds, so the caller must have set it to zero.
    ++*pNumReturned;
    // Only members with a record in this row move on. If member 0 returned A and C, member 1
    // returned A and B, and merging ended after B, then member 0's waypoint is still A and its C
    // lies ahead of it.
    teammerge::forEachMember(row.members, [&](uint32_t i) {
      TeamingUUIDType& waypoint = working.ListHandle[i].WaypointUUID;
      waypoint = *Kind::key(*pointers[i]);
      if (!increasingOrder) decrementUUID(waypoint);
    });
  }
  // Records fetched but not delivered mean that there is more to list: 7 fetched and 5 merged
  // gives true. A row that did not fit leaves at least one record unmerged, so this covers the
  // merger's stop as well, and mergerPartial serves the debug output alone.
  const bool unused = total > merged;
  *pPartialData = stitcherPartial || unused;
  if (op.debug()) {
    op.debugLine("stitcherFoundPartialData: %s", yesNo(stitcherPartial));
    if (Kind::kMeta) op.debugLine("mergerFoundPartialData: %s", yesNo(mergerPartial));
    op.debugLine("didntUseAllTheServerResults: %s (because total%sReturnedFromTeamMembers=%u and "
                 "total%sMergedIntoFinalOutput=%u)",
                 yesNo(unused), Kind::kCountWord, total, Kind::kCountWord, merged);
    op.debugLine("*pPartialData: %s", yesNo(*pPartialData));
  }
  // The magics have to be renewed after the waypoints changed, because the next call checks them
  // before it uses the handle.
  status = osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics(log, &working);
  if (status != OSCLT_ERR_SUCCESS) {
    return op.fail(status, "osCltTeamCmdPrv_UpdateCompoundAndAllListHandleMagics returned error %d.", status);
  }
  *pListHandle = working;
  return OSCLT_ERR_SUCCESS;
}

}  // namespace

namespace teamcmd {

// Supplies teamedList with the object-specific callbacks. They share the meta state declared here,
// and they depend on teamedList filling all member records before it merges the first row.
ErrorNum teamedListObjects(const Operation& op, ClientTeamingCmdContextType* context,
                           const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                           const ObjectListFilterType* pObjectListFilter, bool includeMeta, bool increasingOrder,
                           uint32_t objectArraySize, ObjectType* pObjectArray,
                           ObjectTeamingListConsistencyStatusType* pConsistencyStatusArray, BufferType* pMetaBuffer,
                           CompoundListHandleType* pListHandle, bool* pPartialData, uint32_t* pNumObjectsReturned) {
  LogContextType* log = op.log();
  uint32_t metaSize = 0;
  bool metaSizeKnown = false;
  // Handed to each merge in turn to describe the caller's meta buffer; set when row 0 is merged.
  BufferType cursor{};
  const ErrorNum status = teamedList<ObjectKind>(
      op, context, pClientCredentials, pObjectStoreKey, pObjectListFilter->KeyFilter.ExactMatch, increasingOrder,
      objectArraySize, pListHandle, pPartialData, pNumObjectsReturned,
      [&](uint32_t i, ListObjectsArguments& r, MemberPage<ObjectType>& page) -> ErrorNum {
        r.filter = pObjectListFilter;
        r.includeMeta = includeMeta;
        r.objects = page.records.get();
        if (!includeMeta) return OSCLT_ERR_SUCCESS;
        // Worked out for the first member and reused for the rest. It reads the caller's
        // BufferSize as a capacity, which holds only until the first merge resets that field. A
        // buffer of 8192 with a limit of 1024 gives each member 1024.
        if (!metaSizeKnown) {
          ServerCapabilitiesType capabilities{};
          const ErrorNum s = osCltTeamCmd_GetCachedServerCapabilities(context, &capabilities);
          if (s != OSCLT_ERR_SUCCESS) return op.fail(s);
          metaSize = static_cast<uint32_t>(
              std::min<uint64_t>(pMetaBuffer->BufferSize, capabilities.MaximumMetadataSizePerListIteration));
          metaSizeKnown = true;
        }
        // Each member fills an area of its own, and the page owns it until the rows have been
        // merged.
        page.meta.reset(new (std::nothrow) uint8_t[metaSize ? metaSize : 1]);
        if (!page.meta) {
          return op.fail(OSCLT_CLTERR_MALLOC_FAILURE, "Unable to allocate memory for Object Meta Buffer for team member %u.",
                         i);
        }
        r.meta = BufferType{metaSize, page.meta.get()};
        return OSCLT_ERR_SUCCESS;
      },
      [&](Row& row, const ObjectType* const* pointers) {
        DateType latest{};
        // The member with the latest meta change is preferred. While latest still tests as blank
        // the next member takes over, so a row whose dates are all blank gets a preferred member
        // too.
        teammerge::forEachMember(row.members, [&](uint32_t i) {
          const DateType& date = pointers[i]->MetaLastModifiedDateUTC;
          if (osCltRelOps_IsBlankDate(&latest) || osCltRelOps_IsDateOrder(&latest, &date, false)) {
            latest = date;
            row.preferred = static_cast<int>(i);
          }
        });
      },
      [&](const Row& row, uint32_t r, const ObjectType* const* pointers, bool& stop) -> ErrorNum {
        // The order matters: the cursor must take the full capacity before BufferSize is cleared
        // to become the running sum of merged meta.
        if (r == 0) {
          cursor = *pMetaBuffer;
          pMetaBuffer->BufferSize = 0;
        }
        // Written before the merge, so a row that then does not fit leaves a status entry beyond
        // the returned count.
        ErrorNum s = osCltTeamPrv_CalcObjectTeamingListConsistencyStatus(log, row.members, true, pointers,
                                                                         &pConsistencyStatusArray[r]);
        if (s != OSCLT_ERR_SUCCESS) {
          return op.fail(s, "osCltTeamPrv_CalcObjectTeamingListConsistencyStatus returned error %d.", s);
        }
        s = osCltTeamPrv_MergeObjectViaPointers(log, static_cast<uint8_t>(row.preferred), row.members, pointers,
                                                &pObjectArray[r], &cursor, &stop);
        if (s != OSCLT_ERR_SUCCESS) return op.fail(s, "MergeObject failed for stitch row %u, error %d.", r, s);
        // Rows with 100 and 50 bytes of meta leave 150 here, and a row that sets stop adds
        // nothing.
        if (!stop && includeMeta) pMetaBuffer->BufferSize += pObjectArray[r].Meta.BufferSize;
        return OSCLT_ERR_SUCCESS;
      });
  // When no row was merged the field may still hold the caller's capacity, which would read as
  // that many bytes of meta.
  if (status == OSCLT_ERR_SUCCESS && *pNumObjectsReturned == 0) pMetaBuffer->BufferSize = 0;
  return status;
}

// Runs the shared listing without meta and without an exact-match key, so the one-result checks
// are off. Its merge callback never sets stop, which means the row loop ends only with the last
// row or an error.
ErrorNum teamedListObjectDataJobs(const Operation& op, ClientTeamingCmdContextType* context,
                                  const CredentialsType* pClientCredentials, const KeyType* pObjectStoreKey,
                                  const ObjectDataJobListFilterType* pObjectDataJobListFilter, bool increasingOrder,
                                  uint32_t objectDataJobArraySize, ObjectDataJobType* pObjectDataJobArray,
                                  ObjectDataJobTeamingListConsistencyStatusType* pConsistencyStatusArray,
                                  CompoundListHandleType* pListHandle, bool* pPartialData,
                                  uint32_t* pNumObjectDataJobsReturned) {
  LogContextType* log = op.log();
  const ErrorNum status = teamedList<DataJobKind>(
      op, context, pClientCredentials, pObjectStoreKey, false, increasingOrder, objectDataJobArraySize, pListHandle,
      pPartialData, pNumObjectDataJobsReturned,
      [&](uint32_t, ListObjectDataJobsArguments& r, MemberPage<ObjectDataJobType>& page) -> ErrorNum {
        r.filter = pObjectDataJobListFilter;
        r.dataJobs = page.records.get();
        return OSCLT_ERR_SUCCESS;
      },
      [](Row& row, const ObjectDataJobType* const*) {
        // Takes the lowest-numbered member of the row; no dates are compared for data jobs.
        for (uint32_t i = 0; i < OSCLT_MAXIMUM_TEAM_MEMBERS && row.preferred < 0; ++i) {
          if (row.members & memberBit(i)) row.preferred = static_cast<int>(i);
        }
      },
      [&](const Row& row, uint32_t r, const ObjectDataJobType* const* pointers, bool&) -> ErrorNum {
        ErrorNum s = osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus(log, row.members, pointers,
                                                                                &pConsistencyStatusArray[r]);
        if (s != OSCLT_ERR_SUCCESS) {
          return op.fail(s, "osCltTeamPrv_CalcObjectDataJobTeamingListConsistencyStatus returned error %d.", s);
        }
        s = osCltTeamPrv_MergeObjectDataJobViaPointers(log, static_cast<uint8_t>(row.preferred), row.members, pointers,
                                                       &pObjectDataJobArray[r]);
        if (s != OSCLT_ERR_SUCCESS) return op.fail(s, "MergeObjectDataJob failed for stitch row %u, error %d.", r, s);
        return OSCLT_ERR_SUCCESS;
      });
  // The remainder is debug output, which covers just the rows counted as returned.
  if (status != OSCLT_ERR_SUCCESS || !op.debug()) return status;
  for (uint32_t i = 0; i < *pNumObjectDataJobsReturned; ++i) {
    rDbgPrv_LogObjectDataJobType(log, __FILE__, op.name(), __LINE__, OSCLT_LOG_LEVEL_DEBUG, &pObjectDataJobArray[i]);
    rDbgPrv_LogObjectDataJobTeamingListConsistencyStatusType(log, __FILE__, op.name(), __LINE__,
                                                             OSCLT_LOG_LEVEL_DEBUG, &pConsistencyStatusArray[i]);
  }
  op.debugLine("NumObjectDataJobsReturned: %u", *pNumObjectDataJobsReturned);
  op.debugLine("partial data: %s", yesNo(*pPartialData));
  op.dump("pListHandle:", rDbgPrv_LogCompoundListHandleType, pListHandle);
  return OSCLT_ERR_SUCCESS;
}

}  // namespace teamcmd
