// The job-id arrays of the data-job and copy-job list filters: 250 slots, the
// wanted ids from the first slot on, the first 0 ends the list and every slot
// after it must be 0 too. On the wire a u32 count of the used ids, then all
// 250 slots.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mod_transport/ClientRecordCodec.h"

inline constexpr uint32_t OSCMN_MAX_JOB_IDS_PER_FILTER = 250;
inline constexpr uint32_t OSCLTTRN_JOB_ID_FILTER_ARRAY_WIRE_SIZE = 4 + OSCMN_MAX_JOB_IDS_PER_FILTER * 8;

inline constexpr ErrorNum OSCLTTRN_ERR_NUM_JOB_IDS_PER_FILTER = -9725;
inline constexpr ErrorNum OSCLTTRN_ERR_JOB_ID_FILTER_ARRAY = -9726;

namespace osclttrn {

// Number of leading non-zero ids.
inline uint32_t countJobIds(const uint64_t (&ids)[OSCMN_MAX_JOB_IDS_PER_FILTER]) {
  uint32_t count = 0;
  while (count < OSCMN_MAX_JOB_IDS_PER_FILTER && ids[count] != 0) ++count;
  return count;
}

// Every slot from count on must be 0.
inline ErrorNum checkJobIdTail(const CodecLog& log, const uint64_t (&ids)[OSCMN_MAX_JOB_IDS_PER_FILTER], uint32_t count,
                               const SourceLine& where = SourceLine::current()) {
  for (uint32_t index = count; index < OSCMN_MAX_JOB_IDS_PER_FILTER; ++index) {
    if (ids[index] != 0) {
      return log.fail(OSCLTTRN_ERR_JOB_ID_FILTER_ARRAY, where,
                      "CHECK_OS_JOB_ID_FILTER_ARRAY, filterIdIndex=%u, value=%zu", index,
                      static_cast<size_t>(ids[index]));
    }
  }
  return OSCLT_ERR_SUCCESS;
}

inline ErrorNum writeJobIds(RecordWriter& out, const uint64_t (&ids)[OSCMN_MAX_JOB_IDS_PER_FILTER],
                            const SourceLine& where = SourceLine::current()) {
  for (const uint64_t id : ids) {
    if (const ErrorNum status = out.u64(id, where)) return status;
  }
  return OSCLT_ERR_SUCCESS;
}

// Reads the count (refused above 250 before the ids), all 250 ids, then
// checks that the unused slots are 0.
inline ErrorNum readJobIdArray(RecordReader& in, uint64_t (&ids)[OSCMN_MAX_JOB_IDS_PER_FILTER],
                               const SourceLine& where = SourceLine::current()) {
  uint32_t count = 0;
  if (const ErrorNum status = in.u32(count, where)) return status;
  if (count > OSCMN_MAX_JOB_IDS_PER_FILTER) {
    return in.fail(OSCLTTRN_ERR_NUM_JOB_IDS_PER_FILTER, where,
                   "CHECK_OS_NUM_JOB_IDS_PER_FILTER, OSCMN_MAX_JOB_IDS_PER_FILTER=%u, number=%u",
                   OSCMN_MAX_JOB_IDS_PER_FILTER, count);
  }
  for (uint64_t& id : ids) {
    if (const ErrorNum status = in.u64(id, where)) return status;
  }
  return checkJobIdTail(in, ids, count, where);
}

}  // namespace osclttrn
