// The data jobs and copy jobs the test server reports, per object store (by
// the store's id, so that a store deleted and created again starts without
// jobs): the data jobs its data sessions ran, as they run and end, beside jobs
// that tests seed; the copy jobs clients queued and tests seeded, on the
// origin side and on the destination side, each numbered on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "JobRecords.h"
#include "Model.h"

namespace lodestar_test {

struct StoredDataJob {
  ObjectDataJob Job;
  // The version at which Job.ClientPipelineStatistics came; 0 when the client
  // sent none. At another version a listing carries a blank record instead.
  uint8_t PipelineVersion = 0;
};

enum class CopySide { Origin, Destination };

class JobModel {
 public:
  // Adds the data job, or replaces the one with its id.
  void putDataJob(uint64_t storeId, const StoredDataJob& job);
  // Runs change on the data job when the store holds it.
  void updateDataJob(uint64_t storeId, uint64_t jobId, const std::function<void(ObjectDataJob&)>& change);
  // One page in id order after the handle's waypoint (in order of
  // TeamedDataJobUUID, ascending or not, when the handle asks for it), at most
  // maxCount jobs; 2104 when not even one fits.
  uint16_t listDataJobs(uint64_t storeId, const ObjectDataJobListFilter& filter, const ListHandle& from,
                        size_t maxCount, Page<StoredDataJob>& page, bool increasing = true) const;
  uint64_t countDataJobs(uint64_t storeId, const ObjectDataJobListFilter& filter) const;

  // Adds a copy job on one side, numbered with that side's next id (the
  // job's own id of that side is replaced); returns the id.
  uint64_t addCopyJob(CopySide side, uint64_t storeId, ObjectCopyJob job);
  // Cancels a job that has not ended: 2500 for id 0, 2501 for an id the
  // store lacks, 2502 for a job already completed or cancelled.
  uint16_t cancelCopyJob(CopySide side, uint64_t storeId, uint64_t id, const WireDate& now);
  uint16_t listCopyJobs(CopySide side, uint64_t storeId, const ObjectCopyJobListFilter& filter, const ListHandle& from,
                        size_t maxCount, Page<ObjectCopyJob>& page) const;
  uint64_t countCopyJobs(CopySide side, uint64_t storeId, const ObjectCopyJobListFilter& filter) const;

 private:
  using CopyJobs = std::map<uint64_t, std::map<uint64_t, ObjectCopyJob>>;  // by store id, then job id
  CopyJobs& copyJobs(CopySide side) { return side == CopySide::Origin ? origin_ : destination_; }
  const CopyJobs& copyJobs(CopySide side) const { return side == CopySide::Origin ? origin_ : destination_; }

  mutable std::mutex mutex_;
  std::map<uint64_t, std::map<uint64_t, StoredDataJob>> data_;  // by store id, then job id
  CopyJobs origin_, destination_;
  uint64_t nextOriginId_ = 1, nextDestinationId_ = 1;
};

bool matches(const ObjectDataJob& j, const ObjectDataJobListFilter& f);
bool matches(const ObjectCopyJob& j, const ObjectCopyJobListFilter& f);

}  // namespace lodestar_test
