/*
 * Checks list filters part by part and reports the first part that fails. Each filter type has a
 * constant table whose rows pair a test with a log line and a status code. The public functions
 * refuse a null filter, then hand the filter and its table to one shared loop, which walks the
 * rows in order. Row order therefore decides which error a caller sees when several parts are bad.
 * Nothing is kept between calls, and the filter is only read.
 */
#include "mod_lib/FilterValidate.h"

#include "mod_lib/Validate.h"
#include "mod_transport/CopyJobRecords.h"
#include "mod_transport/DataJobRecords.h"
#include "mod_transport/FilterRecords.h"
#include "mod_transport/ListRecords.h"

namespace {

// One part of a filter: its check, the line that names it and the code.
// Parts are checked in table order; the first failure ends the validation.
template <typename Filter>
struct FilterPart {
  // A plain function pointer is enough because the table lambdas capture nothing, which also lets
  // the tables be constexpr. Tests that log nothing themselves leave the context parameter
  // unnamed.
  bool (*valid)(LogContextType* context, const Filter& filter);
  const char* line;
  ErrorNum code;
};

// N is deduced from the table, so a row added to a table is run without any count to update.
template <typename Filter, size_t N>
ErrorNum firstFailure(LogContextType* context, const Filter& filter, const FilterPart<Filter> (&parts)[N]) {
  for (const FilterPart<Filter>& part : parts) {
    if (!part.valid(context, filter)) {
      // The line is passed as an argument, not as the format, so a percent sign in a table text
      // would be printed as it stands.
      OSCLT_LOG_ERROR(context, "%s", part.line);
      return part.code;
    }
  }
  return OSCLT_ERR_SUCCESS;
}

// Works for any counted string type the validator accepts; the tables use it for keys and
// addresses. It turns the validator's status into the yes or no a table row needs, so the
// validator's own code is dropped and the row's code is returned instead.
template <typename CountedString>
bool stringValid(LogContextType* context, const CountedString& value) {
  return osCltVal_ValidateCountedString(context, value) == 0;
}

bool tagListValid(LogContextType* context, const TagListType& tags) {
  return osCltVal_ValidateObjectTagList(context, &tags) == 0;
}

// The start date is judged first, and a bad one skips the end date. Each date is judged by itself;
// the two aren't compared here.
bool periodValid(LogContextType* context, const DatePeriodType& period) {
  return osCltVal_ValidateDate(context, &period.StartDate) == 0 && osCltVal_ValidateDate(context, &period.EndDate) == 0;
}

// Takes the whole credentials filter rather than the credentials inside it, so the rows of the
// data job and copy job tables can pass their filter members directly.
bool credentialsValid(LogContextType* context, const ClientCredentialsFilterType& filter) {
  return osCltVal_ValidateCredentials(context, &filter.ClientCredentials) == 0;
}

// The non-zero ids form a prefix: after the first 0 every id is 0.
template <size_t N>
bool jobIdsArePrefix(const uint64_t (&ids)[N]) {
  // With ids {5, 7, 0, 0} the first loop stops at index 2 and the second finds only zeros, so the
  // array passes. With {5, 0, 7, 0} it stops at index 1 and the 7 at index 2 fails it. An array of
  // zeros passes, and so does a full one, for which the second loop never runs.
  size_t i = 0;
  while (i < N && ids[i] != 0) ++i;
  for (; i < N; ++i) {
    if (ids[i] != 0) return false;
  }
  return true;
}

// Without a match the status must be 0; with one it must name a status.
bool statusUnsetWithoutMatch(const JobStatusFilterType& filter) { return filter.Match || filter.Status == 0; }
// The bound is inclusive and applies only when Match is set. An unmatched filter passes here
// whatever its status, because the test above judges that case; the two tests can't both fail for
// one filter.
bool statusKnownWithMatch(const JobStatusFilterType& filter) {
  return !filter.Match || filter.Status <= OSCLT_JOB_STATUS_MAXIMUM;
}
// The status texts are shared by the data job and copy job tables, so a change here alters the log
// of both.
constexpr const char* kStatusWithoutMatchLine =
    "job status filter validation failed. match not set and job status filter has some value.";
constexpr const char* kStatusWithMatchLine =
    "job status filter validation failed. match set and job status filter has invalid value.";

using ObjectList = ObjectListFilterType;
// A bad key together with a bad creation date gives the key's code, since its row comes first.
// Both tag lists share one code, as do both periods, so only the log line tells which of the two
// failed.
constexpr FilterPart<ObjectList> kObjectListParts[] = {
    {[](LogContextType* c, const ObjectList& f) { return stringValid(c, f.KeyFilter.Key); },
     "key filter validation failed.", OSCLT_ERR_INVALID_OBJECT_KEY_FILTER},
    {[](LogContextType* c, const ObjectList& f) { return tagListValid(c, f.TagListFilter.TagList); },
     "taglist filter validation failed.", OSCLT_ERR_INVALID_TAGLIST_FILTER},
    {[](LogContextType* c, const ObjectList& f) { return tagListValid(c, f.NegativeTagListFilter.TagList); },
     "negative taglist filter validation failed.", OSCLT_ERR_INVALID_TAGLIST_FILTER},
    {[](LogContextType* c, const ObjectList& f) { return periodValid(c, f.CreatedDatePeriodFilter); },
     "creation date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const ObjectList& f) { return periodValid(c, f.ModifiedDatePeriodFilter); },
     "modified date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
};

using DataJobs = ObjectDataJobListFilterType;
// The id test comes first and needs no context, as it only looks at the array. The two status rows
// share a code but have separate log lines, which is how the log shows whether Match was set.
constexpr FilterPart<DataJobs> kDataJobParts[] = {
    {[](LogContextType*, const DataJobs& f) { return jobIdsArePrefix(f.DataJobIdFilterArray); },
     "Data job id filter validation failed.", OSCLT_ERR_INVALID_JOB_ID_FILTER},
    {[](LogContextType* c, const DataJobs& f) { return stringValid(c, f.ObjectKeyFilter.Key); },
     "key filter validation failed.", OSCLT_ERR_INVALID_OBJECT_KEY_FILTER},
    {[](LogContextType* c, const DataJobs& f) { return periodValid(c, f.JobStartedDatePeriodFilter); },
     "job started date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const DataJobs& f) { return periodValid(c, f.JobStoppedDatePeriodFilter); },
     "job stopped date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const DataJobs& f) { return credentialsValid(c, f.JobReceivedFromCredentialsFilter); },
     "job received from credential filter validation failed.", OSCLT_ERR_INVALID_CREDENTIALS_FILTER},
    {[](LogContextType* c, const DataJobs& f) { return stringValid(c, f.JobReceivedFromAddressFilter.Address); },
     "job received from address filter validation failed.", OSCLT_ERR_INVALID_ADDRESS_FILTER},
    {[](LogContextType*, const DataJobs& f) { return statusUnsetWithoutMatch(f.JobStatusFilter); },
     kStatusWithoutMatchLine, OSCLT_ERR_INVALID_JOB_STATUS_FILTER},
    {[](LogContextType*, const DataJobs& f) { return statusKnownWithMatch(f.JobStatusFilter); }, kStatusWithMatchLine,
     OSCLT_ERR_INVALID_JOB_STATUS_FILTER},
};

using CopyJobs = ObjectCopyJobListFilterType;
// Origin and destination parts have separate rows with the same code, so the log line is what
// tells the sides apart. The general credentials rows stand before the blank-password rows:
// credentials that fail the validator are reported as such, and the password rows see only
// credentials that passed it.
constexpr FilterPart<CopyJobs> kCopyJobParts[] = {
    {[](LogContextType*, const CopyJobs& f) { return jobIdsArePrefix(f.OriginObjectCopyJobIdFilterArray); },
     "Origin object copy job id filter validation failed.", OSCLT_ERR_INVALID_JOB_ID_FILTER},
    {[](LogContextType*, const CopyJobs& f) { return jobIdsArePrefix(f.DestinationObjectCopyJobIdFilterArray); },
     "Destination object copy job id filter validation failed.", OSCLT_ERR_INVALID_JOB_ID_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.OriginServerAddressFilter.Address); },
     "origin server address filter validation failed.", OSCLT_ERR_INVALID_ADDRESS_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.OriginObjectStoreKeyFilter.Key); },
     "origin object store key filter validation failed.", OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.OriginObjectKeyFilter.Key); },
     "origin object key filter validation failed.", OSCLT_ERR_INVALID_OBJECT_KEY_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.DestinationServerAddressFilter.Address); },
     "destination server address filter validation failed.", OSCLT_ERR_INVALID_ADDRESS_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.DestinationObjectStoreKeyFilter.Key); },
     "destination object store key filter validation failed.", OSCLT_ERR_INVALID_OBJECTSTORE_KEY_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.DestinationObjectKeyFilter.Key); },
     "destination object key filter validation failed.", OSCLT_ERR_INVALID_OBJECT_KEY_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return periodValid(c, f.JobQueuedDatePeriodFilter); },
     "job queued date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return periodValid(c, f.JobStartedDatePeriodFilter); },
     "job started date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return periodValid(c, f.JobStoppedDatePeriodFilter); },
     "job stopped date filter validation failed.", OSCLT_ERR_INVALID_DATEPERIOD_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return credentialsValid(c, f.JobQueuedFromCredentialsFilter); },
     "job queued from credentials filter validation failed.", OSCLT_ERR_INVALID_CREDENTIALS_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return credentialsValid(c, f.DestinationCredentialsFilter); },
     "destination credentials filter validation failed.", OSCLT_ERR_INVALID_CREDENTIALS_FILTER},
    {[](LogContextType*, const CopyJobs& f) {
       // Only the count is tested, not the characters; a password that the validator accepted but
       // that has a count of 1 or more is refused here.
       return f.JobQueuedFromCredentialsFilter.ClientCredentials.PasswordString.StringSize == 0;
     },
     "job queued from credentials filter validation failed, password field must be blank.",
     OSCLT_ERR_INVALID_CREDENTIALS_FILTER},
    {[](LogContextType*, const CopyJobs& f) {
       return f.DestinationCredentialsFilter.ClientCredentials.PasswordString.StringSize == 0;
     },
     "destination credentials filter validation failed, password field must be blank.",
     OSCLT_ERR_INVALID_CREDENTIALS_FILTER},
    {[](LogContextType* c, const CopyJobs& f) { return stringValid(c, f.JobQueuedFromAddressFilter.Address); },
     "job queued from address filter validation failed.", OSCLT_ERR_INVALID_ADDRESS_FILTER},
    {[](LogContextType*, const CopyJobs& f) { return statusUnsetWithoutMatch(f.JobStatusFilter); },
     kStatusWithoutMatchLine, OSCLT_ERR_INVALID_JOB_STATUS_FILTER},
    {[](LogContextType*, const CopyJobs& f) { return statusKnownWithMatch(f.JobStatusFilter); }, kStatusWithMatchLine,
     OSCLT_ERR_INVALID_JOB_STATUS_FILTER},
};

}  // namespace

ErrorNum osCltVal_ValidateObjectListFilter(LogContextType* context, const ObjectListFilterType* filter) {
  if (!filter) {
    OSCLT_LOG_ERROR(context, "NULL object list filter pointer check failed.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  // The null test above must come first, because the filter is dereferenced to bind the reference.
  return firstFailure(context, *filter, kObjectListParts);
}

ErrorNum osCltVal_ValidateObjectDataJobListFilter(LogContextType* context, const ObjectDataJobListFilterType* filter) {
  if (!filter) {
    OSCLT_LOG_ERROR(context, "NULL object data job list filter pointer check failed.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  return firstFailure(context, *filter, kDataJobParts);
}

ErrorNum osCltVal_ValidateObjectCopyJobListFilter(LogContextType* context, const ObjectCopyJobListFilterType* filter) {
  if (!filter) {
    OSCLT_LOG_ERROR(context, "NULL object copy job list filter pointer check failed.");
    return OSCLT_CLTERR_NULL_PARAMETER;
  }
  return firstFailure(context, *filter, kCopyJobParts);
}
