/*
 * Keeps data jobs and copy jobs in maps by store id and then job id, and answers listings, counts
 * and cancellations from them. Each public method of JobModel takes the one mutex and then works
 * on the maps, while the templates pageOf and countOf serve both job types through the overloads
 * of jobOf, waypointUuid and matches. Those helpers take no lock themselves and rely on the caller
 * holding it. Pages receive copies, so a caller may change them freely once the lock is gone.
 */
#include "JobModel.h"

#include <optional>
#include <vector>


namespace lodestar_test {

namespace {

// Without ExactMatch the filter key is a prefix: "ab" admits "abc", while "abc" does not admit
// "ab". An empty prefix admits every key, but an empty exact key admits only an empty one.
bool keyMatches(const std::string& key, const KeyFilter& f) {
  return f.ExactMatch ? key == f.Key : key.compare(0, f.Key.size(), f.Key) == 0;
}

// One ExactMatch flag governs all three fields, and all three must match.
bool credentialsMatch(const Credentials& c, const ClientCredentialsFilter& f) {
  return credentialMatches(c.Vendor, f.Vendor, f.ExactMatch) &&
         credentialMatches(c.ProductVersion, f.ProductVersion, f.ExactMatch) &&
         credentialMatches(c.Identifier, f.Identifier, f.ExactMatch);
}

bool statusMatches(uint8_t status, const JobStatusFilter& f) { return !f.Match || status == f.Status; }

// Lets the templates below reach the filterable job whether the map holds it wrapped or bare.
const ObjectDataJob& jobOf(const StoredDataJob& j) { return j.Job; }
const ObjectCopyJob& jobOf(const ObjectCopyJob& j) { return j; }
Uuid waypointUuid(const StoredDataJob& j) { return j.Job.Teaming.TeamedDataJobUUID; }
// The origin's UUID serves as the waypoint on both sides.
Uuid waypointUuid(const ObjectCopyJob& j) { return j.TeamedOriginDataJobUUID; }

// A page of the store's jobs (in id order) after the handle's waypoint; in
// UUID order when uuidOrder holds the direction.
template <class T, class Filter>
uint16_t pageOf(const std::map<uint64_t, std::map<uint64_t, T>>& byStore, uint64_t storeId, const Filter& filter,
                const ListHandle& from, size_t maxCount, Page<T>& page, std::optional<bool> uuidOrder = {}) {
  page = Page<T>{};
  // Starting from the caller's handle means that an empty page hands back the same waypoint.
  page.Next = from;
  auto store = byStore.find(storeId);
  if (store == byStore.end()) return kStatusOk;
  using Entry = typename std::map<uint64_t, T>::value_type;
  // Pointers into the map, valid only while the caller holds the lock.
  std::vector<const Entry*> entries;
  // upper_bound leaves out the waypoint itself: with ids 3, 5 and 8 and a waypoint of 5, the page
  // starts at 8. UUID order has to gather from the beginning, since an id says nothing about a
  // UUID's place.
  for (auto it = uuidOrder ? store->second.begin() : store->second.upper_bound(from.WaypointID);
       it != store->second.end(); ++it)
    if (matches(jobOf(it->second), filter)) entries.push_back(&*it);
  if (uuidOrder) orderByUuid(entries, from, *uuidOrder, [](const Entry* e) { return waypointUuid(e->second); });
  for (const Entry* e : entries) {
    // Tested before adding, so Partial is set only when another matching job is left over: with a
    // limit of 3, three matches give a complete page and four a partial one.
    if (page.Entries.size() == maxCount) {
      page.Partial = true;
      break;
    }
    page.Entries.push_back(e->second);
    page.Next.WaypointID = e->first;
    page.Next.WaypointUUID = waypointUuid(e->second);
  }
  // Partial with no entries happens only when maxCount is 0 and something matched.
  if (page.Entries.empty() && page.Partial) return kStatusListBufferTooSmall;
  return kStatusOk;
}

template <class T, class Filter>
uint64_t countOf(const std::map<uint64_t, std::map<uint64_t, T>>& byStore, uint64_t storeId, const Filter& filter) {
  auto store = byStore.find(storeId);
  if (store == byStore.end()) return 0;
  uint64_t n = 0;
  // matches gives a bool, which adds 1 or 0.
  for (const auto& [id, job] : store->second) n += matches(jobOf(job), filter);
  return n;
}

}  // namespace

// Every criterion must hold for a job to be listed or counted.
bool matches(const ObjectDataJob& j, const ObjectDataJobListFilter& f) {
  return f.Ids.admits(j.DataJobId) && f.TeamedUuids.admits(j.Teaming.TeamedDataJobUUID) &&
         keyMatches(j.ObjectKey, f.ObjectKey) && withinPeriod(j.Started, f.Started) &&
         withinPeriod(j.Stopped, f.Stopped) && credentialsMatch(j.ReceivedFrom, f.ReceivedFrom) &&
         keyMatches(j.ReceivedFromAddress, f.ReceivedFromAddress) && statusMatches(j.JobStatus, f.Status);
}

bool matches(const ObjectCopyJob& j, const ObjectCopyJobListFilter& f) {
  return f.OriginIds.admits(j.OriginJobId) && f.DestinationIds.admits(j.DestinationJobId) &&
         keyMatches(j.OriginServerAddress, f.OriginServerAddress) && keyMatches(j.OriginStoreKey, f.OriginStoreKey) &&
         keyMatches(j.OriginObjectKey, f.OriginObjectKey) &&
         keyMatches(j.DestinationServerAddress, f.DestinationServerAddress) &&
         keyMatches(j.DestinationStoreKey, f.DestinationStoreKey) &&
         keyMatches(j.DestinationObjectKey, f.DestinationObjectKey) && withinPeriod(j.Queued, f.Queued) &&
         withinPeriod(j.Started, f.Started) && withinPeriod(j.Stopped, f.Stopped) &&
         credentialsMatch(j.QueuedFrom, f.QueuedFrom) && keyMatches(j.QueuedFromAddress, f.QueuedFromAddress) &&
         statusMatches(j.JobStatus, f.Status) && credentialsMatch(j.DestinationCredentials, f.DestinationCredentials);
}

void JobModel::putDataJob(uint64_t storeId, const StoredDataJob& job) {
  std::lock_guard lock(mutex_);
  data_[storeId][job.Job.DataJobId] = job;
}

// change runs under the lock, so it must not call back into this model, which would deadlock. It
// must also leave DataJobId alone, because the map key would not follow. For an unknown store or
// job it is not called.
void JobModel::updateDataJob(uint64_t storeId, uint64_t jobId, const std::function<void(ObjectDataJob&)>& change) {
  std::lock_guard lock(mutex_);
  auto store = data_.find(storeId);
  if (store == data_.end()) return;
  auto job = store->second.find(jobId);
  if (job != store->second.end()) change(job->second.Job);
}

uint16_t JobModel::listDataJobs(uint64_t storeId, const ObjectDataJobListFilter& filter, const ListHandle& from,
                                size_t maxCount, Page<StoredDataJob>& page, bool increasing) const {
  std::lock_guard lock(mutex_);
  // The direction counts only when the handle asks for UUID order; otherwise the page is in
  // ascending id order.
  return pageOf(data_, storeId, filter, from, maxCount, page,
                from.OrderedByUUID ? std::optional<bool>(increasing) : std::nullopt);
}

uint64_t JobModel::countDataJobs(uint64_t storeId, const ObjectDataJobListFilter& filter) const {
  std::lock_guard lock(mutex_);
  return countOf(data_, storeId, filter);
}

uint64_t JobModel::addCopyJob(CopySide side, uint64_t storeId, ObjectCopyJob job) {
  std::lock_guard lock(mutex_);
  uint64_t& id = side == CopySide::Origin ? job.OriginJobId : job.DestinationJobId;
  // Each side counts on its own from 1 across all stores, so 0 is never assigned and cancelCopyJob
  // can reject it outright.
  id = side == CopySide::Origin ? nextOriginId_++ : nextDestinationId_++;
  // id refers into job, which is moved in the next statement, so the value is copied out first.
  const uint64_t assigned = id;
  copyJobs(side)[storeId].emplace(assigned, std::move(job));
  return assigned;
}

uint16_t JobModel::cancelCopyJob(CopySide side, uint64_t storeId, uint64_t id, const WireDate& now) {
  if (id == 0) return kStatusInvalidCopyJobId;
  std::lock_guard lock(mutex_);
  auto& byStore = copyJobs(side);
  auto store = byStore.find(storeId);
  if (store == byStore.end()) return kStatusCopyJobIdNotFound;
  auto it = store->second.find(id);
  if (it == store->second.end()) return kStatusCopyJobIdNotFound;
  ObjectCopyJob& job = it->second;
  // Only these two states block a cancellation; a job in any other state is marked cancelled and
  // stays in the map, where listings still find it.
  if (job.JobStatus == kJobCompleted || job.JobStatus == kJobCancelled) return kStatusCopyJobAlreadyTerminated;
  job.JobStatus = kJobCancelled;
  job.JobProtocolStatus = kStatusJobCancelledByUser;
  job.LastPauseCancelReason = kReasonCancelledByUser;
  job.MarkedForCancellation = true;
  job.Stopped = now;
  return kStatusOk;
}

uint16_t JobModel::listCopyJobs(CopySide side, uint64_t storeId, const ObjectCopyJobListFilter& filter,
                                const ListHandle& from, size_t maxCount, Page<ObjectCopyJob>& page) const {
  std::lock_guard lock(mutex_);
  return pageOf(copyJobs(side), storeId, filter, from, maxCount, page);
}

uint64_t JobModel::countCopyJobs(CopySide side, uint64_t storeId, const ObjectCopyJobListFilter& filter) const {
  std::lock_guard lock(mutex_);
  return countOf(copyJobs(side), storeId, filter);
}

}  // namespace lodestar_test
