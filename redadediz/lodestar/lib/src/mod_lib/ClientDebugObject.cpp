// Dumps of objects, list handles, list filters and client permissions.
#include <iterator>

#include "mod_lib/ClientDebug.h"

using rdbgprv::Dump;
using rdbgprv::trueFalse;
using rdbgprv::uuidText;
using rdbgprv::yesNo;

namespace {

// An object's configuration state; two texts differ from a store's.
const char* objectConfigStateText(uint32_t state) {
  // A text's position is the state it stands for, so 0 reads "Unconfigured" and 3 reads
  // "Configured". Inserting or reordering entries would relabel the states behind the change.
  static constexpr const char* kTexts[] = {"Unconfigured",     "Creating", "Failed To Create", "Configured",
                                           "Deleting",         "Failed To Delete"};
  // The parameter is unsigned, so one comparison guards both ends: 5 is the last state with a
  // text, while 6, or a negative number converted to uint32_t, gives "Invalid State" instead of
  // indexing past the table.
  return state < std::size(kTexts) ? kTexts[state] : "Invalid State";
}

// "<label> : Start date ..." or "End date" of a date period filter, month first.
void datePeriodLines(const Dump& dump, const char* label, const DatePeriodType& period) {
  // Both ends are printed from their raw fields, without padding and without asking whether the
  // filter is in use. Month 3, day 5, year 2024 at 4:07:00 comes out as 3/5/2024(mm/dd/yyyy) -
  // 4:7:0(hh:mm:ss), and a zeroed date as 0/0/0.
  const DateType& start = period.StartDate;
  const DateType& end = period.EndDate;
  RDBGPRV_LINE(dump, "%s : Start date %d/%d/%d(mm/dd/yyyy) - %d:%d:%d(hh:mm:ss).", label, start.Month, start.Day,
               start.Year, start.Hours, start.Minutes, start.Seconds);
  RDBGPRV_LINE(dump, "%s : End date %d/%d/%d(mm/dd/yyyy) - %d:%d:%d(hh:mm:ss).", label, end.Month, end.Day, end.Year,
               end.Hours, end.Minutes, end.Seconds);
}

// A job filter's date period: a label line before each date dump.
void jobDatePeriod(const Dump& dump, const char* label, const DatePeriodType& period) {
  // The nested date dump is handed only the date, so this label line is what ties it to a filter
  // and to the start or end of the period. Label and dump have to stay adjacent.
  RDBGPRV_LINE(dump, "%s: StartDate", label);
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), period.StartDate);
  RDBGPRV_LINE(dump, "%s: EndDate", label);
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), period.EndDate);
}

// The ids of a job id filter array up to the first 0.
void jobIdLines(const Dump& dump, const char* format, const uint64_t (&ids)[OSCMN_MAX_JOB_IDS_PER_FILTER]) {
  // Ids {7, 9, 0, 4} print entries 0 and 1 and stop, so the 4 is not shown. The bound is tested
  // before the element is read, which lets a completely filled array do without a closing 0.
  for (uint32_t i = 0; i < OSCMN_MAX_JOB_IDS_PER_FILTER && ids[i] != 0; ++i) {
    // The format comes from the caller and must take an int index first and a 64-bit id second;
    // the cast makes the index match %d. The array's own name is part of that format, as no other
    // argument carries it.
    dump.line(__LINE__, format, static_cast<int>(i), ids[i]);
  }
}

// Stands in for the "!= 0" test of the numeric id arrays: a UUID counts as unset only when its
// bytes are all zero, and the first byte that differs settles the answer.
bool isZero(const TeamingUUIDType& uuid) {
  for (uint8_t byte : uuid.UUID) {
    if (byte != 0) return false;
  }
  return true;
}

}  // namespace

// Opens with its own RECORD line, so a caller needs no label in front of it. The reference is
// formed only after begin has returned true, because this code makes no NULL check of its own.
void rDbgPrv_LogObjectTeamingType(RDBGPRV_DUMP_ARGS, const ObjectTeamingType* pObjectTeaming) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectTeaming, "pObjectTeaming is passed as NULL in function ", __LINE__)) return;
  const ObjectTeamingType& teaming = *pObjectTeaming;
  RDBGPRV_LINE(dump, "ObjectTeaming RECORD:");
  // The text is read in the same statement that calls uuidText, so the object returned by that
  // call does not have to live beyond the line. Keep it that way instead of storing the pointer.
  RDBGPRV_LINE(dump, "ObjectTeaming.TeamedObjectUUID = %s", uuidText(teaming.TeamedObjectUUID).text);
  // The team member masks are padded to sixteen hex digits, so bits line up between lines: a mask
  // of 5 prints as 0000000000000005. The scratch pad masks of the object dump use plain %lx and
  // would show 5.
  RDBGPRV_LINE(dump, "ObjectTeaming.CreationTeamMemberBitMask = %016lx.", teaming.CreationTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectTeaming.MetaLastModifiedUUID = %s", uuidText(teaming.MetaLastModifiedUUID).text);
  RDBGPRV_LINE(dump, "ObjectTeaming.MetaLastModifiedTeamMemberBitMask = %016lx.",
               teaming.MetaLastModifiedTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectTeaming.DataLastModifiedUUID = %s", uuidText(teaming.DataLastModifiedUUID).text);
  RDBGPRV_LINE(dump, "ObjectTeaming.DataLastModifiedTeamMemberBitMask = %016lx.",
               teaming.DataLastModifiedTeamMemberBitMask);
  RDBGPRV_LINE(dump, "ObjectTeaming.DataSegmentDuplication = %lu.", teaming.DataSegmentDuplication);
}

// Scalar members become lines here, while members that are records go to their own dump through
// RDBGPRV_NESTED. Dates, storage mode and tag list each get a label line first, which must
// directly precede the nested call.
void rDbgPrv_LogObjectType(RDBGPRV_DUMP_ARGS, const ObjectType* pObject) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObject, "pObject is passed as NULL in function.", __LINE__)) return;
  const ObjectType& object = *pObject;
  RDBGPRV_LINE(dump, "Object.Id = %lu.", object.Id);
  RDBGPRV_LINE(dump, "Object.ConfigState");
  // The state's text goes out as a line of its own below the label, passed as plain text and not
  // through a format.
  dump.text(__LINE__, objectConfigStateText(object.ConfigState));
  RDBGPRV_LINE(dump, "Object.Key = %.*s.", RDBGPRV_FIELD(object.Key.String));
  RDBGPRV_LINE(dump, "Object.Version = %lu.", object.Version);
  RDBGPRV_LINE(dump, "Object.DataSize = %lu.", object.DataSize);
  RDBGPRV_LINE(dump, "Object.DataStored = %lu.", object.DataStored);
  RDBGPRV_LINE(dump, "Object.CreationDateUTC.");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), object.CreationDateUTC);
  RDBGPRV_LINE(dump, "Object.MetaLastModifiedDateUTC.");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), object.MetaLastModifiedDateUTC);
  RDBGPRV_LINE(dump, "Object.DataLastModifiedDateUTC.");
  rDbgPrv_LogDateTypeRecord(RDBGPRV_NESTED(dump), object.DataLastModifiedDateUTC);
  RDBGPRV_LINE(dump, "Object.StorageMode.");
  rDbgPrv_LogStorageModeType(RDBGPRV_NESTED(dump), &object.StorageMode);
  RDBGPRV_LINE(dump, "Object.TagList.");
  rDbgPrv_LogTagListType(RDBGPRV_NESTED(dump), &object.TagList);
  // No label line is needed here, since this nested dump starts with "ObjectTeaming RECORD:" and
  // repeats that prefix on its lines.
  rDbgPrv_LogObjectTeamingType(RDBGPRV_NESTED(dump), &object.ObjectTeaming);
  RDBGPRV_LINE(dump, "Object.VariableBlockScratchPadBitMask = %lx", object.VariableBlockScratchPadBitMask);
  RDBGPRV_LINE(dump, "Object.FixedBlockScratchPadBitMask = %lx", object.FixedBlockScratchPadBitMask);
  RDBGPRV_LINE(dump, "Object.ScratchPadSizeOnDisk = %lu.", object.ScratchPadSizeOnDisk);
}

// The walk over the array and the NULL message are left to dumpList, which receives the
// single-object dump as its callback. A change to that function's parameters therefore affects
// this call too.
void rDbgPrv_LogObjectList(RDBGPRV_DUMP_ARGS, const ObjectType* pObject, int32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pObject, count, "pObject is passed as NULL in function.", __LINE__, rDbgPrv_LogObjectType);
}

// Waypoint id and waypoint UUID are both printed whatever OrderedByUUID says, so the flag has to
// be read along with them to tell which ordering the handle reports.
void rDbgPrv_LogListHandleType(RDBGPRV_DUMP_ARGS, const ListHandleType* pListHandle) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pListHandle, "pListHandle is passed as NULL in function.", __LINE__)) return;
  RDBGPRV_LINE(dump, "ListHandle Magic : %lx.", pListHandle->Magic);
  RDBGPRV_LINE(dump, "ListHandle Ordered By UUID : %s.", trueFalse(pListHandle->OrderedByUUID));
  RDBGPRV_LINE(dump, "ListHandle Waypoint ID : %lu.", pListHandle->WaypointID);
  RDBGPRV_LINE(dump, "ListHandle Waypoint UUID : %s.", uuidText(pListHandle->WaypointUUID).text);
}

// Prints the common fields first, then one nested handle dump per list handle in use. Which
// elements of ListHandle count as in use depends on IsTeamed, and for a team on the member mask.
void rDbgPrv_LogCompoundListHandleType(RDBGPRV_DUMP_ARGS, const CompoundListHandleType* pCompoundListHandle) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pCompoundListHandle, "pCompoundListHandle is passed as NULL in function.", __LINE__)) return;
  const CompoundListHandleType& handle = *pCompoundListHandle;
  RDBGPRV_LINE(dump, "CompoundListHandle Magic : %lx.", handle.Magic);
  RDBGPRV_LINE(dump, "CompoundListHandle Is Teamed : %s.", trueFalse(handle.IsTeamed));
  RDBGPRV_LINE(dump, "CompoundListHandle Team Member Bit Mask : %lx.", handle.TeamMemberBitMask);
  // Without a team only element 0 is printed and the mask is not consulted, so even a mask of 0
  // still shows one handle.
  if (!handle.IsTeamed) {
    RDBGPRV_LINE(dump, "Non-Teamed CompoundListHandle Team Member List Handle %u :", 0u);
    rDbgPrv_LogListHandleType(RDBGPRV_NESTED(dump), &handle.ListHandle[0]);
    return;
  }
  for (uint32_t member = 0; member < OSCLT_MAXIMUM_TEAM_MEMBERS; ++member) {
    // Bit n of the mask selects ListHandle[n]: a mask of 5 prints handles 0 and 2 and skips 1. The
    // one is 64 bits wide like the mask, so the shift stays defined for member numbers of 32 and
    // above. Bits at or beyond the maximum team size are ignored.
    if (!(handle.TeamMemberBitMask & (uint64_t{1} << member))) continue;
    RDBGPRV_LINE(dump, "CompoundListHandle Team Member List Handle %u :", member);
    rDbgPrv_LogListHandleType(RDBGPRV_NESTED(dump), &handle.ListHandle[member]);
  }
}

void rDbgPrv_LogObjectStoreListFilterType(RDBGPRV_DUMP_ARGS, const ObjectStoreListFilterType* pObjectStoreListFilter) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectStoreListFilter, "pObjectStoreListFilter is passed as NULL in function.", __LINE__)) return;
  const KeyFilterType& key = pObjectStoreListFilter->KeyFilter;
  RDBGPRV_LINE(dump, "Key Filter : %.*s, ExactMatch : %s.", RDBGPRV_FIELD(key.Key.String), trueFalse(key.ExactMatch));
}

// Filters are printed one after another without testing whether they are set, so an unused filter
// still leaves its line with an empty text or zero date.
void rDbgPrv_LogObjectListFilterType(RDBGPRV_DUMP_ARGS, const ObjectListFilterType* pObjectListFilter) {
  RDBGPRV_DUMP(dump);
  // The NULL line names the parameter as the store list filter dump does.
  if (!dump.begin(pObjectListFilter, "pObjectStoreListFilter is passed as NULL in function.", __LINE__)) return;
  const ObjectListFilterType& filter = *pObjectListFilter;
  // The %.*s conversion takes two arguments, a length limit and a pointer, and RDBGPRV_FIELD
  // supplies both. It therefore has to be paired with %.*s and not with a plain %s.
  RDBGPRV_LINE(dump, "Key Filter : %.*s, ExactMatch : %s.", RDBGPRV_FIELD(filter.KeyFilter.Key.String),
               trueFalse(filter.KeyFilter.ExactMatch));
  RDBGPRV_LINE(dump, "TagList Filter : %.*s, AllMatchOnly : %s.", RDBGPRV_FIELD(filter.TagListFilter.TagList.String),
               trueFalse(filter.TagListFilter.AllMatchOnly));
  RDBGPRV_LINE(dump, "NegativeTagListFilter Filter : %.*s, AllMatchOnly : %s.",
               RDBGPRV_FIELD(filter.NegativeTagListFilter.TagList.String),
               trueFalse(filter.NegativeTagListFilter.AllMatchOnly));
  datePeriodLines(dump, "Created Date Filter", filter.CreatedDatePeriodFilter);
  datePeriodLines(dump, "Modified Date Filter", filter.ModifiedDatePeriodFilter);
  // The credentials follow as a nested dump, so this line ends in a colon and carries just the
  // match flag.
  RDBGPRV_LINE(dump, "CreatedByCredentialsFilter : ExactMatch: %s ClientCredentials:",
               trueFalse(filter.CreatedByCredentialsFilter.ExactMatch));
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &filter.CreatedByCredentialsFilter.ClientCredentials);
}

// Only the two id arrays are cut short at their first unused entry; the other filters are printed
// whether or not they are set. An empty id array thus leaves nothing but its heading.
void rDbgPrv_LogObjectCopyJobListFilterType(RDBGPRV_DUMP_ARGS,
                                            const ObjectCopyJobListFilterType* pObjectCopyJobListFilter) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectCopyJobListFilter, "pObjectCopyJobListFilter is passed as NULL in function.", __LINE__))
    return;
  const ObjectCopyJobListFilterType& filter = *pObjectCopyJobListFilter;
  RDBGPRV_LINE(dump, "OriginObjectCopyJobIdFilterArray: ");
  jobIdLines(dump, "ObjectCopyJobListFilter->OriginObjectCopyJobIdFilterArray[%d] : %lu",
             filter.OriginObjectCopyJobIdFilterArray);
  RDBGPRV_LINE(dump, "DestinationObjectCopyJobIdFilterArray: ");
  jobIdLines(dump, "ObjectCopyJobListFilter->DestinationObjectCopyJobIdFilterArray[%d] : %lu",
             filter.DestinationObjectCopyJobIdFilterArray);
  RDBGPRV_LINE(dump, "OriginServerAddressFilter: ExactMatch:%s Address:%.*s",
               yesNo(filter.OriginServerAddressFilter.ExactMatch),
               RDBGPRV_FIELD(filter.OriginServerAddressFilter.Address.String));
  RDBGPRV_LINE(dump, "OriginObjectStoreKeyFilter: ExactMatch:%s ObjectStoreKey:%.*s",
               yesNo(filter.OriginObjectStoreKeyFilter.ExactMatch),
               RDBGPRV_FIELD(filter.OriginObjectStoreKeyFilter.Key.String));
  RDBGPRV_LINE(dump, "OriginObjectKeyFilter: ExactMatch:%s ObjectKey:%.*s",
               yesNo(filter.OriginObjectKeyFilter.ExactMatch), RDBGPRV_FIELD(filter.OriginObjectKeyFilter.Key.String));
  RDBGPRV_LINE(dump, "DestinationServerAddressFilter: ExactMatch:%s Address:%.*s",
               yesNo(filter.DestinationServerAddressFilter.ExactMatch),
               RDBGPRV_FIELD(filter.DestinationServerAddressFilter.Address.String));
  RDBGPRV_LINE(dump, "DestinationObjectStoreKeyFilter: ExactMatch:%s ObjectStoreKey:%.*s",
               yesNo(filter.DestinationObjectStoreKeyFilter.ExactMatch),
               RDBGPRV_FIELD(filter.DestinationObjectStoreKeyFilter.Key.String));
  RDBGPRV_LINE(dump, "DestinationObjectKeyFilter: ExactMatch:%s ObjectKey:%.*s",
               yesNo(filter.DestinationObjectKeyFilter.ExactMatch),
               RDBGPRV_FIELD(filter.DestinationObjectKeyFilter.Key.String));
  jobDatePeriod(dump, "JobQueuedDatePeriodFilter", filter.JobQueuedDatePeriodFilter);
  jobDatePeriod(dump, "JobStartedDatePeriodFilter", filter.JobStartedDatePeriodFilter);
  jobDatePeriod(dump, "JobStoppedDatePeriodFilter", filter.JobStoppedDatePeriodFilter);
  // From here on the match flags are printed with trueFalse, whereas the address and key filters
  // above use yesNo. Anything that searches these logs for ExactMatch has to expect both wordings.
  RDBGPRV_LINE(dump, "JobQueuedFromCredentialsFilter: ExactMatch: %s ClientCredentials:",
               trueFalse(filter.JobQueuedFromCredentialsFilter.ExactMatch));
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &filter.JobQueuedFromCredentialsFilter.ClientCredentials);
  RDBGPRV_LINE(dump, "DestinationCredentialsFilter: ExactMatch: %s ClientCredentials:",
               trueFalse(filter.DestinationCredentialsFilter.ExactMatch));
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &filter.DestinationCredentialsFilter.ClientCredentials);
  RDBGPRV_LINE(dump, "JobQueuedFromAddressFilter: ExactMatch: %s Address: %.*s",
               trueFalse(filter.JobQueuedFromAddressFilter.ExactMatch),
               RDBGPRV_FIELD(filter.JobQueuedFromAddressFilter.Address.String));
  // Match belongs to the filter and is printed here; the status itself follows from the job status
  // dump, which is why the line ends after "Status: ".
  RDBGPRV_LINE(dump, "JobStatusFilter: Match: %s Status: ", trueFalse(filter.JobStatusFilter.Match));
  rDbgPrv_LogJobStatusType(RDBGPRV_NESTED(dump), &filter.JobStatusFilter.Status);
}

// Follows the pattern of the copy job filter dump, but job ids come in two forms here, numeric and
// UUID, and each array ends by its own rule for an unused entry.
void rDbgPrv_LogObjectDataJobListFilterType(RDBGPRV_DUMP_ARGS,
                                            const ObjectDataJobListFilterType* pObjectDataJobListFilter) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pObjectDataJobListFilter, "pObjectDataJobListFilter is passed as NULL in function.", __LINE__))
    return;
  const ObjectDataJobListFilterType& filter = *pObjectDataJobListFilter;
  RDBGPRV_LINE(dump, "DataJobIdFilterArray: ");
  jobIdLines(dump, "DataJobIdFilterArray[%d] : %lu", filter.DataJobIdFilterArray);
  RDBGPRV_LINE(dump, "TeamedDataJobUUIDFilterArray: ");
  // Like the numeric ids, the UUIDs end at the first unset one or at the array's size. The index
  // is checked before isZero runs, so no element past the end is examined.
  for (uint32_t i = 0; i < OSCMN_MAX_JOB_IDS_PER_FILTER && !isZero(filter.TeamedDataJobUUIDFilterArray[i]); ++i) {
    RDBGPRV_LINE(dump, "TeamedDataJobUUIDFilterArray[%d] : %s", static_cast<int>(i),
                 uuidText(filter.TeamedDataJobUUIDFilterArray[i]).text);
  }
  RDBGPRV_LINE(dump, "ObjectKeyFilter : %.*s ExactMatch : %s", RDBGPRV_FIELD(filter.ObjectKeyFilter.Key.String),
               trueFalse(filter.ObjectKeyFilter.ExactMatch));
  jobDatePeriod(dump, "JobStartedDatePeriodFilter", filter.JobStartedDatePeriodFilter);
  jobDatePeriod(dump, "JobStoppedDatePeriodFilter", filter.JobStoppedDatePeriodFilter);
  RDBGPRV_LINE(dump, "JobReceivedFromCredentialsFilter: ExactMatch: %s ClientCredentials:",
               trueFalse(filter.JobReceivedFromCredentialsFilter.ExactMatch));
  rDbgPrv_LogCredentialsType(RDBGPRV_NESTED(dump), &filter.JobReceivedFromCredentialsFilter.ClientCredentials);
  RDBGPRV_LINE(dump, "JobReceivedFromAddressFilter: ExactMatch: %s Address: %.*s",
               trueFalse(filter.JobReceivedFromAddressFilter.ExactMatch),
               RDBGPRV_FIELD(filter.JobReceivedFromAddressFilter.Address.String));
  RDBGPRV_LINE(dump, "JobStatusFilter: Match: %s Status: ", trueFalse(filter.JobStatusFilter.Match));
  rDbgPrv_LogJobStatusType(RDBGPRV_NESTED(dump), &filter.JobStatusFilter.Status);
}

// The three rights at the end are printed as stored. Nothing is derived from them or from each
// other.
void rDbgPrv_LogClientPermissionsType(RDBGPRV_DUMP_ARGS, const ClientPermissionsType* pClientPermissions) {
  RDBGPRV_DUMP(dump);
  if (!dump.begin(pClientPermissions, "pClientPermissions is passed as NULL in function ", __LINE__)) return;
  const ClientPermissionsType& permissions = *pClientPermissions;
  RDBGPRV_LINE(dump, "ClientPermissions RECORD:");
  // The stored size is printed beside the text because the two can disagree: RDBGPRV_FIELD is
  // given the character array alone, so StringSize has no influence on how much text appears.
  RDBGPRV_LINE(dump, "ClientIdentifierString = %.*s (size = %u)", RDBGPRV_FIELD(permissions.ClientIdentifierString.String),
               permissions.ClientIdentifierString.StringSize);
  RDBGPRV_LINE(dump, "DescriptionString = %.*s (size = %u)", RDBGPRV_FIELD(permissions.DescriptionString.String),
               permissions.DescriptionString.StringSize);
  RDBGPRV_LINE(dump, "CanCreateObjectStores = %s", yesNo(permissions.CanCreateObjectStores));
  RDBGPRV_LINE(dump, "CanSetServerProperties = %s", yesNo(permissions.CanSetServerProperties));
  RDBGPRV_LINE(dump, "CanManageClientPermissions = %s", yesNo(permissions.CanManageClientPermissions));
}

// The NULL message given here is the list's own; the record dump has a separate one for direct
// calls.
void rDbgPrv_LogClientPermissionsList(RDBGPRV_DUMP_ARGS, const ClientPermissionsType* pClientPermissions,
                                      int32_t count) {
  RDBGPRV_DUMP(dump);
  rdbgprv::dumpList(dump, pClientPermissions, count, "pClientPermissions is passed as NULL in function.", __LINE__,
                    rDbgPrv_LogClientPermissionsType);
}
